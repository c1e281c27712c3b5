#include "app/module/session/harness/kimi/run.h"
