import { defineConfig } from 'vite';

// The window shell takes exactly one classic script and one style sheet, as
// text, and the page has no network: everything goes into those two files.
export default defineConfig({
  // Preact's own JSX runtime: the page needs none of React's compatibility
  // layer, and without it the script stays a fraction of the size.
  esbuild: {
    jsx: 'automatic',
    jsxImportSource: 'preact',
    // All ASCII: WebKit then keeps the script as 8-bit text, half the
    // memory of the 16-bit text one non-Latin-1 character would force.
    charset: 'ascii',
    // Licence comments ("/*! ... */", "@license") that a library asks to
    // keep with its code stay in the minified script.
    legalComments: 'inline',
  },
  build: {
    // The engines that WebKitGTK and WebView2 have long passed: the script and
    // the style sheet keep the modern syntax they are written in.
    target: ['es2023', 'chrome111', 'edge111', 'firefox114', 'safari16.4'],
    outDir: 'dist',
    emptyOutDir: true,
    cssCodeSplit: false,
    assetsInlineLimit: Number.MAX_SAFE_INTEGER,
    modulePreload: false,
    rollupOptions: {
      input: 'src/main.jsx',
      output: {
        format: 'iife',
        entryFileNames: 'main.js',
        assetFileNames: 'main.css',
      },
    },
  },
  test: {
    environment: 'jsdom',
    include: ['test/**/*.test.{js,jsx}'],
    setupFiles: ['test/setup.js'],
    // Rendering the screens in jsdom is slow on a small shared machine.
    testTimeout: 30000,
  },
});
