#include "agent/components/zip_archive.h"

namespace dorv::agent {

unzFile openArchive(const std::string& archive) { return unzOpen64(archive.c_str()); }

}  // namespace dorv::agent
