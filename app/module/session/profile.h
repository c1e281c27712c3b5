#pragma once

namespace quav::session {}  // namespace quav::session
