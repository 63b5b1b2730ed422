// up_ts_file_thread: one pass of the upload cycle over the recording directory. Run by the
// 0.5-second upload timer; passes never overlap, so its bookkeeping needs no lock.
#pragma once

void up_ts_file_thread();
