#pragma once
// The inline scripts of an HTML page: the exact text between each opening <script> tag without a src
// attribute and its closing tag, as the browser hashes it for the content security policy.
#include <string_view>
#include <vector>

namespace desktop::shell {

std::vector<std::string_view> inline_scripts(std::string_view html);

}  // namespace desktop::shell
