// The front end's lint rules: the recommended sets of ESLint, typescript-eslint and the React
// hooks plug-in, with Prettier's switch-off of the rules that formatting owns.
import js from "@eslint/js";
import prettier from "eslint-config-prettier";
import reactHooks from "eslint-plugin-react-hooks";
import globals from "globals";
import tseslint from "typescript-eslint";

export default tseslint.config(
  { ignores: ["dist/", "node_modules/", "test-results/"] },
  js.configs.recommended,
  tseslint.configs.recommended,
  reactHooks.configs.flat.recommended,
  {
    files: ["src/**/*.{ts,tsx}", "tests/**/*.ts", "vite.config.ts"],
    languageOptions: { globals: globals.browser },
  },
  // The browser tests run in node; the callbacks they hand to the page run in the browser.
  {
    files: ["e2e/**/*.mjs"],
    languageOptions: { globals: { ...globals.node, ...globals.browser } },
  },
  { files: ["eslint.config.js"], languageOptions: { globals: globals.node } },
  prettier,
);
