import './askStateFirst';
import './main.css';
import './controls/controls.css';
import { createRoot } from 'react-dom/client';
import App from './App';
import { Init } from './bridge';

Init(() => {
  createRoot(document.getElementById('app')).render(<App />);
});
