# Writes the page's one script: the npm package's two modules, sonbit-pack
# built for the page and the ZIP library, as texts (the page makes them into
# its Worker's script), so that the page needs no server and opens from
# file:// too.
#   cmake -DWASM=sonbit-wasm.js -DAPI=sonbit.js -DPACK=sonbit-pack-wasm.js -DZIP=fflate.js -DOUT=sonbit-page.js -P embed.cmake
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
as_template(${PACK} pack)
as_template(${ZIP} zip)
# fflate's licence goes with it, as a comment.
get_filename_component(zip_folder ${ZIP} DIRECTORY)
file(READ ${zip_folder}/../LICENSE zip_licence)
string(REGEX REPLACE "\n" "\n// " zip_licence "// ${zip_licence}")
file(WRITE ${OUT}.part "// The sonbit npm package's modules, sonbit-pack and fflate, for the page's Worker.\n"
  "// fflate's licence:\n${zip_licence}\n"
  "var sonbitModules = {\n  wasm: ${wasm},\n  api: ${api},\n  pack: ${pack},\n  zip: ${zip},\n};\n")
file(RENAME ${OUT}.part ${OUT})
