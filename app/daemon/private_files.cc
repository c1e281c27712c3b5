#include "app/daemon/private_files.h"

// Built with the owner stores; stand-ins until then.
