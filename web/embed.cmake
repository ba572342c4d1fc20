# Writes the page's one script: the npm package's two modules as texts
# (the page makes them into modules of its Worker), so that the page
# needs no server and opens from file:// too.
#   cmake -DWASM=sonbit-wasm.js -DAPI=sonbit.js -DOUT=sonbit-page.js -P embed.cmake
function(as_template file out)
  file(READ ${file} text)
  # In a template literal only these three mean something.
  string(REPLACE "\\" "\\\\" text "${text}")
  string(REPLACE "`" "\\`" text "${text}")
  string(REPLACE "$" "\\$" text "${text}")
  set(${out} "`${text}`" PARENT_SCOPE)
endfunction()
as_template(${WASM} wasm)
as_template(${API} api)
file(WRITE ${OUT}.part "// The sonbit npm package's modules, for the page's Worker.\nvar sonbitModules = {\n  wasm: ${wasm},\n  api: ${api},\n};\n")
file(RENAME ${OUT}.part ${OUT})
