// The person's own tools beside the secretary's reading ones: searching and reading the account's
// memory, and reading this device's notes, with nothing written.
#include <string>
#include <vector>

#include "app/ui/mcp/memory.h"
#include "app/ui/mcp/tool.h"

namespace quav::mcp {

std::vector<Tool> personTools() {
  std::vector<Tool> out;
  for (Tool& t : memoryTools("person")) {
    if (t.Name == "recall_memory" || t.Name == "read_memory") out.push_back(std::move(t));
  }
  for (Tool& t : deviceMemoryTools("person")) {
    if (t.Name == "recall_device_memory") out.push_back(std::move(t));
  }
  return out;
}

}  // namespace quav::mcp
