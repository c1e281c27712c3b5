// Input blocks: what the host adds to the text it sends an agent is framed as
//   <quav kind="memory" source="recall">\n...\n</quav>
// (or a single tag ending "/>" when there is no body), so that the agent, and later the readers
// of the agent's transcripts, can tell the person's words from the host's additions. The former
// product's <qel kind=...> form is still recognised, never written.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "app/module/session/harness/input.h"
#include "base/time.h"

namespace quav::session::harness {

// The memory block's limit when a Memory names none.
inline constexpr int kDefaultMemoryLimit = 9500;

// The texts an adapter sends for an input, in order: one per block and one for the person's
// own words (always present for a message, even when empty).
std::vector<std::string> Blocks(const Input& in);

// The memory block, its text cut at a character boundary so that the whole block stays within
// the limit in UTF-16 code units whenever the limit is at least the frame.
std::string MemoryBlock(std::string_view text, const std::vector<std::string>& refs,
                        std::string_view injection_id, std::string_view source, int limit);
std::string MemoryBlock(const Memory& m);

// The UTF-16 length of the memory block's frame (everything but the body).
int Frame(const Memory& m);
// Limit, or kDefaultMemoryLimit when it is 0 or less.
int BlockLimit(const Memory& m);
// The UTF-16 code units the text takes inside a block.
int MemoryUnits(std::string_view text);

std::string FromBlock(std::string_view session_id, std::string_view agent, std::string_view title,
                      std::string_view op_id, bool reply_wanted, std::string_view on_behalf_of,
                      const Attached* attached);
std::string QuoteBlock(std::string_view id, std::string_view author, std::string_view excerpt,
                       base::Time at);
std::string SessionRefsBlock(const std::vector<SessionRef>& items);
std::string PeopleBlock(const std::vector<Person>& items);
std::string InstructionsBlock(std::string_view text);

// A value from other people (a title, a name, a description) as it may stand inside a block's
// body or attribute: the characters that end an attribute or read as a tag are escaped, so that
// it can neither close the block it stands in nor open another.
std::string BlockValue(std::string_view v);
// Runs of white space (spaces, tabs, line breaks, any Unicode white space) to one space, the
// ends trimmed: the text on one line.
std::string Collapse(std::string_view s);

// Whether the text is one input block other than a host block (host events stay visible).
bool IsBlock(std::string_view text);

}  // namespace quav::session::harness
