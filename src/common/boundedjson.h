#pragma once

// JSON from outside (the relay, peers, the agent, services, files) is read only through
// these: the reader of the JSON library builds the value without recursion, but copying,
// comparing, printing and converting a value recurse once per level, so a few tens of
// thousands of nested arrays overflow the stack. Text nested deeper than the bound is
// refused before it becomes a value.
// Free of Qt: the security broker program reads its requests and files through it too.

#include <nlohmann/json.hpp>
#include <string_view>

namespace tessary {

// Far deeper than anything this system or its peers write (a dozen levels at most), and
// shallow enough for every recursive walk over the value, on any thread.
inline constexpr int kJsonNestingLimit = 128;

// Whether the arrays and objects of the text nest at most `limit` deep. Brackets inside
// strings do not count. Text that is no JSON at all may pass; the reader refuses it.
bool jsonNestingWithin(std::string_view text, int limit = kJsonNestingLimit);

// The value of the text, or a discarded value (`is_discarded()`) when the text is not
// JSON or nests deeper than the bound. Never throws. Takes time linear in the text, however
// many keys its objects hold; keys keep their order, and a repeated key keeps its first
// place and takes its last value, as the library's own reader does.
nlohmann::ordered_json parseBoundedJson(std::string_view text);

} // namespace tessary
