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
  2: string title
  3: string text
  4: optional list<string> tags
  5: DeviceMemoryScope scope
  6: optional string workdir
}

// The result of intake NoteDeviceMemory
struct NoteDeviceMemoryResult {
  1: DeviceMemory memory
  2: Receipt receipt
}

// GET /intake/v1/device-memory (intake RecallDeviceMemories)
struct RecallDeviceMemoriesRequest {
  1: optional string query (query)
  2: optional DeviceMemoryScope scope (query)
  3: optional string workdir (query)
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
