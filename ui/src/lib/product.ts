// The product's name and version, from product.json at the top of the source tree (the native
// build reads the same file); the build puts them in (vite.config.ts).
declare const __PELQUORA_PRODUCT__: { name: string; version: string };

export const PRODUCT_NAME: string = __PELQUORA_PRODUCT__.name;
export const PRODUCT_VERSION: string = __PELQUORA_PRODUCT__.version;
