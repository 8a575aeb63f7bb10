// The service's error family. Thrown by the configuration loader and the
// service; caught by the program entry and by thread loops, which log the
// text as it stands.
#pragma once

#include <stdexcept>
#include <string>

namespace plx {

class EPLXServiceError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// The configuration names no server owner e-mail.
class EPLXServiceInvalidServerOwnerEMail : public EPLXServiceError {
public:
    using EPLXServiceError::EPLXServiceError;
};

// The configuration file does not exist. Text: Configuration file not found: "<path>"
class EPLXServiceConfigNotFound : public EPLXServiceError {
public:
    using EPLXServiceError::EPLXServiceError;
};

} // namespace plx
