// SHA-256 of a byte string, as hex digits: the digest that sha256sum(1)
// prints, so expected bytes can be checked outside the tests too.
#pragma once

#include <string>
#include <string_view>

namespace sonbit {

std::string sha256(std::string_view bytes);

} // namespace sonbit
