// Placeholder pass until the upload cycle lands.
#include "pipeline/upload_cycle.h"

void up_ts_file_thread() {}
