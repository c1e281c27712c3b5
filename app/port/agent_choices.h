// The agent module's answers for a hosted Agent's runs: the choices a run starts with, and whether
// the Agent trusts its working folder.
#pragma once

#include <string>

namespace quav::port {

class AgentChoices {
 public:
  virtual ~AgentChoices() = default;
  // The Agent's mode; empty when the Agent is not on this device.
  virtual std::string Mode(const std::string& name) = 0;
  // The Agent's effort and model choices; empty for none.
  virtual std::string Effort(const std::string& name) = 0;
  virtual std::string Model(const std::string& name) = 0;
};

class AgentTrust {
 public:
  virtual ~AgentTrust() = default;
  // Whether the named Agent trusts its folder (true also when no Agent of that name exists).
  virtual bool FolderTrust(const std::string& name) = 0;
  // Records that the Agent of that name distrusts its working folder (one write transaction).
  virtual void Distrust(const std::string& name) = 0;
};

}  // namespace quav::port
