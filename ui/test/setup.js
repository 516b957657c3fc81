import { afterEach, beforeEach, vi } from 'vitest';
import { cleanup } from '@testing-library/preact';

beforeEach(() => {
  // The page writes console lines; tests that care spy on them.
  vi.spyOn(console, 'log').mockImplementation(() => {});
  // jsdom counts the document as focused only while an element has focus;
  // the window of these tests is active unless a test says otherwise.
  vi.spyOn(document, 'hasFocus').mockReturnValue(true);
});

afterEach(() => {
  cleanup();
  vi.useRealTimers();
  vi.restoreAllMocks();
  delete window.Init;
  delete window.Store;
  delete window.backend;
});
