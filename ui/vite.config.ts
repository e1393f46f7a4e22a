import { readFileSync } from "node:fs";
import { defineConfig } from "vite";
import react from "@vitejs/plugin-react";
import tailwindcss from "@tailwindcss/vite";

// The product's names and version, kept in product.json at the top of the source tree (the
// native build reads the same file): the page's title and src/lib/product.ts take them from here.
const product = JSON.parse(readFileSync(new URL("../product.json", import.meta.url), "utf8")) as {
  name: string;
  version: string;
};

// The built page is embedded into the application binary: every file lands in dist/ (index.html)
// or dist/assets/ (name-hash.js / .css), and index.html carries no inline script so the
// content-security policy needs only the hashes of the script files.
export default defineConfig({
  base: "/",
  plugins: [
    react(),
    tailwindcss(),
    {
      name: "pelquora-product",
      transformIndexHtml: {
        order: "pre",
        handler: (html) => html.replaceAll("%PELQUORA_PRODUCT_NAME%", product.name),
      },
    },
  ],
  define: {
    __PELQUORA_PRODUCT__: JSON.stringify({ name: product.name, version: product.version }),
  },
  build: {
    outDir: "dist",
    emptyOutDir: true,
    assetsInlineLimit: 0,
    modulePreload: { polyfill: false },
    target: "es2022",
    chunkSizeWarningLimit: 1200,
  },
  test: {
    environment: "jsdom",
    include: ["tests/**/*.test.ts"],
  },
});
