// A project's name for the modules that show one: read as the project route answers it here.
#include <exception>
#include <string>
#include <string_view>

#include "app/module/records/service/service.h"
#include "server/api/model/project.h"

namespace quav::records::service {

std::string Service::ProjectName(std::string_view project_id) {
  // Ids are plain words; anything else names no project.
  if (project_id.empty() ||
      project_id.find_first_not_of("abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ"
                                   "0123456789_-") != std::string_view::npos) {
    return "";
  }
  api::GetProjectRequest req;
  req.ID = std::string(project_id);
  try {
    // Signed out, the local owner's personal projects answer, as the route's signed-out reader.
    port::PersonalOps* personal = sessionOps().home();
    const api::GetProjectResult got =
        personal != nullptr ? personal->GetProject(req) : projects().GetProject(req);
    return got.Project ? got.Project->Name : "";
  } catch (const std::exception&) {
    return "";
  }
}

}  // namespace quav::records::service
