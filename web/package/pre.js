// Put before the generated module's own code: as an ES module under Node
// it reads __dirname for its folder, which ES modules lack. Its wasm is
// embedded, so the folder is never used.
var __dirname = '.';
