import './askStateFirst';
import './main.css';
import { render } from 'preact';
import App from './App';
import { Init } from './bridge';

Init(() => {
  render(<App />, document.getElementById('app'));
});
