// ESLint for the tree's JavaScript: ESLint's recommended rules, with the globals of where each
// file runs, and a few rules that the code already keeps. Formatting is Prettier's
// (.prettierrc.json, .prettierignore). The test command runs both: npm run lint.
import js from '@eslint/js';
import globals from 'globals';

export default [
  {
    // tests/e2e/ is left out for now: the window's end-to-end tests are being changed elsewhere.
    ignores: ['**/node_modules/', 'build*/', 'fuzz/', 'tests/e2e/'],
  },
  js.configs.recommended,
  {
    linterOptions: { reportUnusedDisableDirectives: 'error' },
    rules: {
      eqeqeq: 'error',
      'no-var': 'error',
      'prefer-const': 'error',
      // An argument may be named for what it is although unused (callbacks); a leading
      // underscore says so on purpose.
      'no-unused-vars': ['error', { args: 'none', caughtErrors: 'none', varsIgnorePattern: '^_' }],
    },
  },
  {
    // The page: ES modules in the browser (Chromium 102 in the window, hence ES2022).
    files: ['ui/**/*.js'],
    languageOptions: {
      sourceType: 'module',
      ecmaVersion: 2022,
      globals: { ...globals.browser },
    },
  },
  {
    // The shell's bootstrap: a classic script, injected before the page's own.
    files: ['src/shell/**/*.js'],
    languageOptions: {
      sourceType: 'script',
      ecmaVersion: 2022,
      globals: { ...globals.browser },
    },
  },
  {
    // Defined by qwebchannel.js, which the shell injects before the bootstrap.
    files: ['src/shell/bridge_bootstrap.js'],
    languageOptions: { globals: { QWebChannel: 'readonly' } },
  },
  {
    // The tests, the simulated server and the benchmarks: ES modules in Node.js.
    files: ['tests/**/*.mjs', 'tests/**/*.js', 'bench/**/*.mjs'],
    languageOptions: {
      sourceType: 'module',
      ecmaVersion: 'latest',
      globals: { ...globals.node },
    },
  },
  {
    // These drive a page in Chromium: the functions they hand to page.evaluate() run in the page.
    files: ['tests/page/**/*.mjs', 'bench/**/*.mjs'],
    languageOptions: { globals: { ...globals.browser } },
  },
];
