// Placeholder host utilities until the runtime lands.
#include "service/host_utils.h"

char* get_exe_path(char*, int) { return nullptr; }
bool isSingleProcess() { return false; }
int getIP(std::string, std::string&) { return -1; }
