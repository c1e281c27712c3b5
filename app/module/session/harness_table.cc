#include "app/module/session/harness_table.h"
