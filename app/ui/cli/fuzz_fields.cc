// libFuzzer target of the flag binder: any flag text either fills the request or fails with a
// base::Error; the request filled reads back from its JSON, and so does that JSON with its
// secrets masked.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <iterator>
#include <memory>
#include <string>
#include <string_view>

#include "app/ui/cli/fields.h"
#include "base/error.h"
#include "base/fuzz_testing.h"
#include "server/api/model/agent.h"
#include "server/api/model/codec.h"
#include "server/api/model/identity.h"
#include "server/api/model/project.h"
#include "server/api/model/session.h"
#include "server/api/model/webhook.h"

namespace {

namespace api = quav::api;

// Requests with every kind of member the binder fills: path parameters, the write meta,
// integers, booleans, enumerations, lists, agent scopes, conversation choices, records in JSON.
const api::model::RecordDesc* const kRequests[] = {
    &api::SendMessageRequest::kDescription,         &api::CreateAgentRequest::kDescription,
    &api::ImportConversationsRequest::kDescription, &api::ListProjectsRequest::kDescription,
    &api::SetWebhookRulesRequest::kDescription,     &api::UpdateProjectRequest::kDescription,
};

}  // namespace

// The input: one byte choosing the request, then lines taken in pairs as a flag and its text.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const api::model::RecordDesc& desc = *kRequests[data[0] % std::size(kRequests)];
  std::string_view rest(reinterpret_cast<const char*>(data) + 1, size - 1);
  quav::cli::fieldSet fs = quav::cli::fields(desc);
  auto line = [&] {
    size_t end = rest.find('\n');
    std::string_view l = rest.substr(0, end);
    rest.remove_prefix(end == std::string_view::npos ? rest.size() : end + 1);
    return l;
  };
  while (!rest.empty()) {
    std::string_view flag = line();
    std::string_view text = line();
    try {
      fs.set(flag, text);
    } catch (const quav::base::Error&) {
      return 0;
    }
  }
  fs.query();
  fs.missing();
  std::string json = api::model::WriteJSON(desc, fs.v.get());
  for (const std::string& text : {json, quav::cli::maskSecrets(json, "text")}) {
    std::shared_ptr<void> back = api::model::NewRecord(desc);
    try {
      api::model::ReadJSON(text, desc, back.get());
    } catch (const quav::base::Error& e) {
      quav::base::FuzzFail(e.what());
    }
  }
  return 0;
}
