#include "platform/windows/win_text.hpp"

#include <oleauto.h>

#include "platform/windows/error_text.hpp"
#include "platform/windows/output_names.hpp"

namespace tamsvelo::windows {

std::wstring widen(std::string_view text) {
  if (text.empty()) return {};
  int n = MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0);
  std::wstring out(static_cast<std::size_t>(n > 0 ? n : 0), L'\0');
  if (n > 0) MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), out.data(), n);
  return out;
}

std::string narrow(std::wstring_view text) {
  return wide_name_to_string(reinterpret_cast<const char16_t*>(text.data()), text.size());
}

std::string system_message(std::uint32_t code) {
  wchar_t* buffer = nullptr;
  DWORD n = FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM |
                               FORMAT_MESSAGE_IGNORE_INSERTS,
                           nullptr, code, 0, reinterpret_cast<wchar_t*>(&buffer), 0, nullptr);
  std::string text;
  if (n > 0 && buffer) text = narrow(std::wstring_view(buffer, n));
  if (buffer) LocalFree(buffer);
  return text;
}

std::string hresult_message(HRESULT hr) {
  std::string message;
  IErrorInfo* info = nullptr;
  // S_FALSE: no error information was left for this thread.
  if (GetErrorInfo(0, &info) == S_OK && info) {
    BSTR description = nullptr;
    if (SUCCEEDED(info->GetDescription(&description)) && description) {
      message = narrow(std::wstring_view(description, SysStringLen(description)));
      SysFreeString(description);
    }
    info->Release();
  }
  if (message.find_first_not_of(" \t\r\n") == std::string::npos)
    message = system_message(static_cast<std::uint32_t>(hr));
  return message;
}

std::string hresult_text(HRESULT hr) {
  return error_text_with_code(hresult_message(hr), static_cast<std::uint32_t>(hr));
}

std::string last_error_text() { return hresult_text(HRESULT_FROM_WIN32(GetLastError())); }

}  // namespace tamsvelo::windows
