import './askStateFirst';
import './main.css';
import { render } from 'preact';
import App from './App';
import { Init } from './bridge';

// The window shell's fixed page names neither its language nor a title;
// screen readers need both to read the page out.
document.documentElement.lang ||= 'en';
document.title ||= 'Zorvik Duradod Launcher';

Init(() => {
  render(<App />, document.getElementById('app'));
});
