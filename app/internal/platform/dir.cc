#include "app/internal/platform/dir.h"
