// Each CASE_n writes computed text without an escaping wrapper; every one of
// them has to be rejected by the compiler. With no CASE defined the file
// shows that the same writer calls compile when the text is literal or
// wrapped.
#include <string>
#include <string_view>

#include "html/writer.h"

namespace h = quendra::html;

char g_mutable_markup[] = "<b>";

void Component(h::Writer& w, const std::string& name, std::string_view title, const char* raw) {
  w << "<p>" << h::Text(name) << h::Text(title) << h::Text(raw) << "</p>";
#if defined(CASE_1)
  w << name;  // a std::string
#elif defined(CASE_2)
  w << title;  // a std::string_view
#elif defined(CASE_3)
  w << raw;  // a run-time C string
#elif defined(CASE_4)
  w << h::Lit(title);  // wrapping run-time text as markup
#elif defined(CASE_5)
  w << g_mutable_markup;  // an array whose contents can change at run time
#elif defined(CASE_6)
  w << (name + "</p>").c_str();
#endif
}

int main() { return 0; }
