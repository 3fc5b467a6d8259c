// Typed views of registers, as pollers offer them: V100:2:int32, V100:2:float,
// V100:hex. 32-bit views take two registers; which of them holds the low
// word is the word order (low word first is how the mirror stores them).
#ifndef LN_POLL_TYPED_VIEW_H
#define LN_POLL_TYPED_VIEW_H

#include <string>
#include <vector>

namespace lnpoll {

enum class View { Plain, Int16, Uint16, Hex, Int32, Uint32, Float };
enum class WordOrder { LowFirst, HighFirst };

// "int32" -> View::Int32; false for a name that is no view.
bool FindView(const std::string &name, View *out);
std::string ViewName(View view);
std::string ViewNames();  // "int16 uint16 hex int32 uint32 float" for messages
bool ParseWordOrder(const std::string &text, WordOrder *out);
int ViewWidth(View view);  // registers per value: 1 or 2

// One typed value, as typed, into ViewWidth registers in low-word-first
// order. False with the accepted range in `range`.
bool EncodeValue(View view, const std::string &text, std::vector<int> *registers, std::string *range);
// Swaps the words of every 32-bit value (the registers of a write, in place):
// one order into the other, either way.
void SwapWords(View view, std::vector<int> *registers);
// The value whose registers start at `registers`; JSON gets numbers (hex as
// a string, a float that is no number as null), the table plain text.
std::string FormatValue(View view, const int *registers, WordOrder order, bool json);

} // namespace lnpoll

#endif
