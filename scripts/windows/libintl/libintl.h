/* A no-op message catalogue for the Windows build's GLib: nothing of the host is translated. */
#ifndef TAMSVELO_LIBINTL_H
#define TAMSVELO_LIBINTL_H
#include <locale.h>
#ifndef LC_MESSAGES
/* Defined only when <locale.h> does not supply it, so callers that pass LC_MESSAGES as a category
   still compile. */
#define LC_MESSAGES 1729
#endif
#ifdef __cplusplus
extern "C" {
#endif
/* format_arg tells the compiler that the returned string carries the same format directives as
   msgid, so printf-style checks on a translated format string still apply. */
char *gettext(const char *msgid) __attribute__((format_arg(1)));
char *dgettext(const char *domain, const char *msgid) __attribute__((format_arg(2)));
char *dcgettext(const char *domain, const char *msgid, int category) __attribute__((format_arg(2)));
/* Both msgid and plural are marked, since either may come back depending on n. */
char *ngettext(const char *msgid, const char *plural, unsigned long n)
    __attribute__((format_arg(1))) __attribute__((format_arg(2)));
char *dngettext(const char *domain, const char *msgid, const char *plural, unsigned long n)
    __attribute__((format_arg(2))) __attribute__((format_arg(3)));
char *dcngettext(const char *domain, const char *msgid, const char *plural, unsigned long n, int category)
    __attribute__((format_arg(2))) __attribute__((format_arg(3)));
char *textdomain(const char *domain);
char *bindtextdomain(const char *domain, const char *dir);
char *bind_textdomain_codeset(const char *domain, const char *codeset);
#ifdef __cplusplus
}
#endif
#endif
