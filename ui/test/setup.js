import { afterAll, afterEach, beforeEach, vi } from 'vitest';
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

afterAll(async () => {
  // Preact runs a render's effects at the next frame, or after 100 ms when no
  // frame comes, as on a busy machine. The document and its globals go with
  // the test file: let that last timer fire first, so that it never meets a
  // global scope without cancelAnimationFrame.
  await new Promise((resolve) => setTimeout(resolve, 150));
});
