// The configuration-document library: open a folder of JSON, YAML and TOML documents with
// includes, env files and interpolation (Open, Snapshot, Document, Graft, Reference), trace an
// effective value to the document that authors it (Snapshot::Inspect, Origin, Variable), and edit
// one JSON document by plan and commit under the folder lock (Edit, Snapshot::Plan, Plan,
// CommitOptions, Receipt), and tell cheaply that a folder still holds what a snapshot read (Watch).
// Failures are plydoc::Error, told apart by their code.
#pragma once

#include "plydoc/env.h"       // IWYU pragma: export
#include "plydoc/error.h"     // IWYU pragma: export
#include "plydoc/include.h"   // IWYU pragma: export
#include "plydoc/plan.h"      // IWYU pragma: export
#include "plydoc/snapshot.h"  // IWYU pragma: export
#include "plydoc/source.h"    // IWYU pragma: export
#include "plydoc/stamp.h"     // IWYU pragma: export
#include "plydoc/value.h"     // IWYU pragma: export
