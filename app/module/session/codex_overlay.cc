#include "app/module/session/codex_overlay.h"
