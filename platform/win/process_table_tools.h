#ifndef ZORVANE_PLATFORM_WIN_PROCESS_TABLE_TOOLS_H_
#define ZORVANE_PLATFORM_WIN_PROCESS_TABLE_TOOLS_H_

#include <memory>
#include <string>

#include "platform/process_table.h"

namespace zorvane {

// The Windows table of NewSystemProcessTable, with tasklist.exe and
// taskkill.exe taken from `tool_dir` instead of the system directory: for
// stand-ins of the tools where the system's own cannot serve (Wine's
// tasklist lists nothing). Still never a PATH search.
std::unique_ptr<ProcessTable> NewProcessTableWithTools(std::string tool_dir);

}  // namespace zorvane

#endif  // ZORVANE_PLATFORM_WIN_PROCESS_TABLE_TOOLS_H_
