// The worded renderings of route commands, by the command's two words ("session import"): the say
// renderers, which word a result from the request and the result alone, and the read renderers,
// which may ask the host for more first. The command tree files each into the command of the
// same words; a command without either is worded by printHuman.
//
//   if (auto it = cli::sayers().find("device folders"); it != cli::sayers().end())
//     it->second(std::cout, request, result);
//
// Both tables are made on first use and never change; any thread may read them.
#pragma once

#include <functional>
#include <map>
#include <string>

#include "app/ui/cli/command.h"

namespace quav::cli {

using sayerTable = std::map<std::string, sayRenderer, std::less<>>;
using readerTable = std::map<std::string, readRenderer, std::less<>>;

const sayerTable& sayers();
const readerTable& readers();

// The read renderer of session archive and unarchive, ending its line with the words: an answer
// passed on to another device prints that answer's sentence (sentElsewhereLine); a moved
// session prints "Session NAME WORDS"; an answer without a session prints nothing.
readRenderer saySessionMove(std::string words);

// A session as a person knows it: its title, else its id and " (untitled HARNESS)".
std::string sessionName(const std::string& id, const std::string& title,
                        const std::string& harness);

// The one line said for a session operation that went to the device hosting the session (the
// result's `at`), its verb taken from the operation's kind: "Sent to Laptop: \"Fix login\" is
// archived there in a moment.", or for an offline device "... there when it is back online by
// Mar 5 09:07." (the operation's expiry in local time, when it reads as a time). Ends with a
// line feed.
std::string sentElsewhereLine(const result& res);

}  // namespace quav::cli
