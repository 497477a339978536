#include "dashboard/DashboardToken.h"

#include <fstream>

namespace OrbelCollector {

bool readDashboardToken(const std::string& path, std::string* token, std::string* error)
{
    std::ifstream file(path, std::ios::binary);
    if (!file) {
        *error = "cannot read the dashboard token file " + path;
        return false;
    }
    std::string line;
    std::getline(file, line);
    const char* const blanks = " \t\r";
    const size_t first = line.find_first_not_of(blanks);
    if (first == std::string::npos) {
        *error = "the dashboard token file " + path + " has an empty first line";
        return false;
    }
    *token = line.substr(first, line.find_last_not_of(blanks) - first + 1);
    return true;
}

} // namespace OrbelCollector
