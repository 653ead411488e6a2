#include "control/notify/notifier.h"

namespace tidyd {

// Delivery arrives with the companion-app layer; until then notifications go nowhere.
void Notifier::notify(std::string_view, std::string_view, std::string_view, std::string_view, std::string_view) {}
void Notifier::notify_async(std::string_view, std::string_view, std::string_view, std::string_view, std::string_view) {}
void Notifier::progress(std::string_view, std::string_view) {}

}  // namespace tidyd
