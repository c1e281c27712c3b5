// Device memory: the notes a device keeps for itself and never sends to the
// account server.

include "common.thrift"

enum DeviceMemoryScope {
  UNSPECIFIED = 0,
  DEVICE = 1,
  DIRECTORY = 2,
}

// One note
struct DeviceMemory {
  1: string id
  2: string title
  3: string text
  4: list<string> tags
  5: DeviceMemoryScope scope
  6: string workdir
  7: string created_at
  8: string updated_at
}

// POST /intake/v1/device-memory (intake NoteDeviceMemory)
struct NoteDeviceMemoryRequest {
  1: WriteMeta write_meta
  /// 1 to 200 characters after trimming, without control characters
  2: string title
  /// the note itself, 1 to 20000 characters after trimming
  3: string text
  /// a tag of 1 to 50 characters, once for each, at most 20
  4: optional list<string> tags
  /// device for the whole device, or directory for one folder (with --workdir)
  5: DeviceMemoryScope scope
  /// the folder the note is about, an absolute path; given with the scope directory only
  6: optional string workdir
}

// The result of intake NoteDeviceMemory
struct NoteDeviceMemoryResult {
  1: DeviceMemory memory
  2: Receipt receipt
}

// GET /intake/v1/device-memory (intake RecallDeviceMemories)
struct RecallDeviceMemoriesRequest {
  /// a text of at most 200 characters that the notes must match; absent: every note of that place
  1: optional string query (query)
  /// device (when absent) or directory: the notes of exactly that scope
  2: optional DeviceMemoryScope scope (query)
  /// the folder of the notes, an absolute path, with the scope directory
  3: optional string workdir (query)
  /// how many notes at most, 1 to 50 (10 when absent)
  4: optional i32 limit (query)
}

// The result of intake RecallDeviceMemories
struct RecallDeviceMemoriesResult {
  1: list<DeviceMemory> items
}

// POST /intake/v1/device-memory/:id/forget (intake ForgetDeviceMemory)
struct ForgetDeviceMemoryRequest {
  1: WriteMeta write_meta
  2: string id (path)
}

// The result of intake ForgetDeviceMemory
struct ForgetDeviceMemoryResult {
  1: Receipt receipt
}
