#pragma once

// Opening a package ZIP by its UTF-8 path: Windows opens it through the wide file functions.

#include <minizip/unzip.h>

#include <string>

namespace dorv::agent {

unzFile openArchive(const std::string& archive);

}  // namespace dorv::agent
