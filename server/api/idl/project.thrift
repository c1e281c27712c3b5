// The project family: Projects with their repositories, and Subjects with their
// participants, join requests and group links.

include "common.thrift"
include "sessions.thrift"
include "skill.thrift"

enum ProjectState {
  UNSPECIFIED = 0,
  ACTIVE = 1,
  ARCHIVED = 2,
}

// A GitHub repository bound to a Project
struct ProjectRepo {
  1: string owner
  2: string name
  3: string added_by
  4: string added_at
}

// The body of a "project" frame of the project feed
struct Project {
  1: string id
  2: string name
  3: optional string description
  4: optional string org
  5: optional string owner
  6: ProjectState state
  7: list<ProjectRepo> repos
  8: bool can_manage
  9: string version
  10: string created_by
  11: string created_at
  12: string updated_at
  13: optional string archived_at
}

// POST /project/v1/projects (project CreateProject)
struct CreateProjectRequest {
  1: WriteMeta write_meta
  /// the Project's name, unique among yours or the organization's
  2: string name
  /// what the Project is for
  3: optional string description
  /// the organization it belongs to, by its slug; absent: yours alone
  4: optional string org
}

// The result of project CreateProject
struct CreateProjectResult {
  1: Project project
  2: Receipt receipt
}

// POST /project/v1/orgs/:org/default-project (project DefaultProject)
struct DefaultProjectRequest {
  1: WriteMeta write_meta
  2: string org (path)
  /// the name of the Project found or made when the organization has no default
  3: string name
}

// The result of project DefaultProject
struct DefaultProjectResult {
  1: Project project
  2: bool made
  3: Receipt receipt
}

// GET /project/v1/projects (project ListProjects)
struct ListProjectsRequest {
  /// lists one organization's Projects, by its slug; not with --personal
  1: optional string org (query)
  /// lists your own Projects; not with --org
  2: optional bool personal (query)
  /// only the Projects in this state
  3: optional ProjectState state (query)
  /// the next page: the next_cursor of the page before; absent: the first page
  4: optional string cursor (query)
  /// the most Projects on one page
  5: optional i32 limit (query)
}

// The result of project ListProjects
struct ListProjectsResult {
  1: list<Project> items
  2: PageInfo page
  3: optional string copy_synced_at
}

// GET /project/v1/projects/:id (project GetProject)
struct GetProjectRequest {
  1: string id (path)
}

// The result of project GetProject
struct GetProjectResult {
  1: Project project
  2: optional string copy_synced_at
}

// PATCH /project/v1/projects/:id (project UpdateProject)
struct UpdateProjectRequest {
  1: WriteMeta write_meta
  2: string id (path)
  /// the Project's version as you read it: the write is refused when it changed since
  3: optional string expected_version
  /// the Project's new name
  4: optional string name
  /// what the Project is for
  5: optional string description
  /// archived archives the Project and active restores it
  6: optional ProjectState state
}

// The result of project UpdateProject
struct UpdateProjectResult {
  1: Project project
  2: Receipt receipt
}

// DELETE /project/v1/projects/:id (project DeleteProject)
struct DeleteProjectRequest {
  1: string command_id (query)
  2: string id (path)
  /// the Project's version as you read it: the delete is refused when it changed since
  3: optional string expected_version (query)
}

// The result of project DeleteProject
struct DeleteProjectResult {
  1: Receipt receipt
}

// POST /project/v1/projects/:id/repos (project BindProjectRepo)
struct BindProjectRepoRequest {
  1: WriteMeta write_meta
  2: string id (path)
  /// the GitHub repository as owner/name
  3: string repo
  /// the account server checks your access through your connected GitHub account, instead of this
  /// host checking that it can push there
  4: optional bool server_check
}

// The result of project BindProjectRepo
struct BindProjectRepoResult {
  1: Project project
  2: Receipt receipt
}

// POST /project/v1/projects/:id/repos/remove (project UnbindProjectRepo)
struct UnbindProjectRepoRequest {
  1: WriteMeta write_meta
  2: string id (path)
  /// the GitHub repository as owner/name
  3: string repo
}

// The result of project UnbindProjectRepo
struct UnbindProjectRepoResult {
  1: Project project
  2: Receipt receipt
}

enum SubjectState {
  UNSPECIFIED = 0,
  OPEN = 1,
  CLOSED = 2,
  ARCHIVED = 3,
}

enum SubjectJoinRequestState {
  UNSPECIFIED = 0,
  PENDING = 1,
  APPROVED = 2,
  DECLINED = 3,
  WITHDRAWN = 4,
  CANCELLED = 5,
}

// One participant of a Subject
struct SubjectParticipant {
  1: string member
  2: string joined_at
  3: string added_by
}

// A group chat of the organization linked to a Subject
struct SubjectGroupLink {
  1: string chat
  2: string title
  3: string linked_by
  4: string linked_at
  5: bool gone
}

// The GitHub issue or pull request a Subject is linked to
struct SubjectGitHub {
  1: string repo
  2: i64 number
  3: string url
  4: string linked_by
  5: string linked_at
}

// The body of a "subject" frame of the project feed
struct Subject {
  1: string id
  2: string project
  3: optional string org
  4: string title
  5: optional string description
  6: SubjectState state
  7: string manager
  8: list<SubjectParticipant> participants
  9: bool can_manage
  10: string version
  11: string created_by
  12: string created_at
  13: string updated_at
  14: optional string closed_at
  15: optional string archived_at
  16: optional list<SubjectGroupLink> links
  17: optional bool outline
  18: optional i32 participant_count
  19: optional SubjectJoinRequest my_join_request
  20: optional i32 pending_join_requests
  21: optional SubjectGitHub github
}

// A member's request to join a Subject they take no part in
struct SubjectJoinRequest {
  1: string subject
  2: string member
  3: optional string note
  4: SubjectJoinRequestState state
  5: string requested_at
  6: optional string answered_by
  7: optional string answered_at
}

// POST /project/v1/subjects/:id/join-requests (project RequestToJoinSubject)
struct RequestToJoinSubjectRequest {
  1: WriteMeta write_meta
  2: string id (path)
  /// a note to the Subject's manager with the request
  3: optional string note
}

// The result of project RequestToJoinSubject
struct RequestToJoinSubjectResult {
  1: SubjectJoinRequest request
  2: Receipt receipt
}

// POST /project/v1/subjects/:id/join-requests/withdraw (project WithdrawSubjectJoinRequest)
struct WithdrawSubjectJoinRequestRequest {
  1: WriteMeta write_meta
  2: string id (path)
}

// The result of project WithdrawSubjectJoinRequest
struct WithdrawSubjectJoinRequestResult {
  1: SubjectJoinRequest request
  2: Receipt receipt
}

// GET /project/v1/subjects/:id/join-requests (project ListSubjectJoinRequests)
struct ListSubjectJoinRequestsRequest {
  1: string id (path)
}

// The result of project ListSubjectJoinRequests
struct ListSubjectJoinRequestsResult {
  1: list<SubjectJoinRequest> items
}

// POST /project/v1/subjects/:id/join-requests/answer (project AnswerSubjectJoinRequest)
struct AnswerSubjectJoinRequestRequest {
  1: WriteMeta write_meta
  2: string id (path)
  /// whose request is answered, by username
  3: string member
  /// true approves the request and false declines it
  4: bool approve
}

// The result of project AnswerSubjectJoinRequest
struct AnswerSubjectJoinRequestResult {
  1: SubjectJoinRequest request
  2: Subject subject
  3: Receipt receipt
}

// POST /project/v1/projects/:project/subjects (project CreateSubject)
struct CreateSubjectRequest {
  1: WriteMeta write_meta
  2: string project (path)
  /// the Subject's title, one line
  3: string title
  /// what the Subject is about
  4: optional string description
}

// The result of project CreateSubject
struct CreateSubjectResult {
  1: Subject subject
  2: Receipt receipt
}

// GET /project/v1/projects/:project/subjects (project ListSubjects)
struct ListSubjectsRequest {
  1: string project (path)
  /// only the Subjects in this state
  2: optional SubjectState state (query)
  /// the next page: the next_cursor of the page before; absent: the first page
  3: optional string cursor (query)
  /// the most Subjects on one page
  4: optional i32 limit (query)
}

// The result of project ListSubjects
struct ListSubjectsResult {
  1: list<Subject> items
  2: PageInfo page
  3: optional string copy_synced_at
}

// GET /project/v1/subjects/:id (project GetSubject)
struct GetSubjectRequest {
  1: string id (path)
}

// The result of project GetSubject
struct GetSubjectResult {
  1: Subject subject
  2: optional string copy_synced_at
}

// PATCH /project/v1/subjects/:id (project UpdateSubject)
struct UpdateSubjectRequest {
  1: WriteMeta write_meta
  2: string id (path)
  /// the Subject's version as you read it: the write is refused when it changed since
  3: optional string expected_version
  /// the Subject's new title, one line
  4: optional string title
  /// what the Subject is about
  5: optional string description
  /// closes, reopens or archives the Subject
  6: optional SubjectState state
  /// links the Subject to a GitHub issue or pull request
  7: optional string github
}

// The result of project UpdateSubject
struct UpdateSubjectResult {
  1: Subject subject
  2: Receipt receipt
}

// DELETE /project/v1/subjects/:id (project DeleteSubject)
struct DeleteSubjectRequest {
  1: string command_id (query)
  2: string id (path)
  /// the Subject's version as you read it: the delete is refused when it changed since
  3: optional string expected_version (query)
}

// The result of project DeleteSubject
struct DeleteSubjectResult {
  1: Receipt receipt
}

// POST /project/v1/subjects/:id/participants (project AddSubjectParticipants)
struct AddSubjectParticipantsRequest {
  1: WriteMeta write_meta
  2: string id (path)
  /// the username of a member of the organization to add, once for each
  3: list<string> members
}

// The result of project AddSubjectParticipants
struct AddSubjectParticipantsResult {
  1: Subject subject
  2: Receipt receipt
}

// POST /project/v1/subjects/:id/participants/remove (project RemoveSubjectParticipant)
struct RemoveSubjectParticipantRequest {
  1: WriteMeta write_meta
  2: string id (path)
  /// the participant's username
  3: string member
}

// The result of project RemoveSubjectParticipant
struct RemoveSubjectParticipantResult {
  1: Subject subject
  2: Receipt receipt
}

// POST /project/v1/subjects/:id/leave (project LeaveSubject)
struct LeaveSubjectRequest {
  1: WriteMeta write_meta
  2: string id (path)
}

// The result of project LeaveSubject
struct LeaveSubjectResult {
  1: Receipt receipt
}

// POST /project/v1/subjects/:id/transfer (project TransferSubject)
struct TransferSubjectRequest {
  1: WriteMeta write_meta
  2: string id (path)
  /// the username of the participant who becomes its manager
  3: string to
}

// The result of project TransferSubject
struct TransferSubjectResult {
  1: Subject subject
  2: Receipt receipt
}

// POST /project/v1/subjects/:id/links (project LinkSubjectGroup)
struct LinkSubjectGroupRequest {
  1: WriteMeta write_meta
  2: string id (path)
  /// a group chat's id
  3: string chat
}

// The result of project LinkSubjectGroup
struct LinkSubjectGroupResult {
  1: Subject subject
  2: Receipt receipt
}

// POST /project/v1/subjects/:id/links/remove (project UnlinkSubjectGroup)
struct UnlinkSubjectGroupRequest {
  1: WriteMeta write_meta
  2: string id (path)
  /// a linked group chat's id
  3: string chat
}

// The result of project UnlinkSubjectGroup
struct UnlinkSubjectGroupResult {
  1: Subject subject
  2: Receipt receipt
}

// POST /project/v1/imports (project ImportPersonalWork)
struct ImportPersonalWorkRequest {
  1: WriteMeta write_meta
  2: list<Project> projects
  3: list<Subject> subjects
  4: list<SessionMeta> sessions
  5: optional list<Skill> skills
}

// A Project that the import took in under a new name because another of the caller's Projects had
// its name
struct ProjectRenamed {
  1: string id
  2: string name
}

// The result of project ImportPersonalWork
struct ImportPersonalWorkResult {
  1: list<ProjectRenamed> renamed
  2: Receipt receipt
}
