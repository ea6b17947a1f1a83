#pragma once
#include <string>

namespace tamsvelo {

// COMPUTERNAME, else HOSTNAME, else the system's host name when it has one, else "내 PC"; read
// anew at every call. A value that is not valid
// UTF-8 counts as unset; an empty value gives an empty name.
std::string local_device_name();

}  // namespace tamsvelo
