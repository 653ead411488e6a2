/*
 * Decides whether a directory entry's name fits one pattern component. classify_component examines
 * the pattern once, storing a lowercased copy, a kind and a minimum length; component_matches then
 * rejects short names and runs the simple comparison that suits the kind. Patterns with "?",
 * classes, escapes, negation or less simple star layouts go to glob_match, which works byte by
 * byte, so "?" takes one byte of a UTF-8 name.
 */
#include "storage/component.h"

#include <cstring>

namespace tidyd {
namespace {

// Reads name[at + i] unchecked, so callers must make sure that at + lower.size() stays within
// name.
bool ieq_lower(std::string_view name, std::string_view lower, size_t at) {
  for (size_t i = 0; i < lower.size(); ++i)
    if (ascii_lower(name[at + i]) != lower[i]) return false;
  return true;
}

// Position just past the class that starts at p[i] == '[', or 0 when it has no closing ']'.
size_t class_end(std::string_view p, size_t i) {
  size_t j = i + 1;
  if (j < p.size() && p[j] == '!') ++j;
  // A "]" right after "[" or "[!" is a member, not the end: "[]a]" returns 4, while "[]" has no
  // end and returns 0.
  if (j < p.size() && p[j] == ']') ++j;
  while (j < p.size() && p[j] != ']') {
    if (p[j] == '\\') ++j;
    ++j;
  }
  return j < p.size() ? j + 1 : 0;
}

bool class_matches(std::string_view p, size_t begin, size_t end, char c) {
  size_t j = begin + 1;
  bool negate = false;
  if (p[j] == '!') negate = true, ++j;
  bool hit = false;
  bool first = true;
  size_t last = end - 1;  // the closing ']'
  while (j < last) {
    char lo = p[j];
    if (lo == ']' && !first) break;
    if (lo == '\\' && j + 1 < last) lo = p[++j];
    first = false;
    ++j;
    char hi = lo;
    // A "-" just before the closing bracket is an ordinary member, so "[a-]" matches "a" or "-".
    if (j + 1 < last && p[j] == '-') {
      hi = p[j + 1];
      if (hi == '\\' && j + 2 < last) hi = p[++j + 1];
      j += 2;
    }
    char l = ascii_lower(c);
    // Both cases of the character are tried, since a range such as "[A-F]" would miss "c" if only
    // the lowercase form were compared.
    char u = (l >= 'a' && l <= 'z') ? static_cast<char>(l - 32) : l;
    auto in = [&](char x) {
      return static_cast<unsigned char>(x) >= static_cast<unsigned char>(lo) &&
             static_cast<unsigned char>(x) <= static_cast<unsigned char>(hi);
    };
    if (in(l) || in(u) || in(c)) hit = true;
  }
  return hit != negate;
}

// Matches one non-star atom at p[i] against c; sets `next` past the atom.
bool atom_matches(std::string_view p, size_t i, char c, size_t& next) {
  char a = p[i];
  if (a == '?') {
    next = i + 1;
    return true;
  }
  if (a == '\\' && i + 1 < p.size()) {
    next = i + 2;
    return ascii_lower(p[i + 1]) == ascii_lower(c);
  }
  if (a == '[') {
    size_t e = class_end(p, i);
    if (e != 0) {
      next = e;
      return class_matches(p, i, e, c);
    }
  }
  next = i + 1;
  return ascii_lower(a) == ascii_lower(c);
}

bool glob_plain(std::string_view p, std::string_view n) {
  // Only the latest star needs remembering: on a mismatch it swallows one more byte and matching
  // resumes after it. For "a*bc" against "abbc", the star first takes nothing, "c" fails on the
  // second "b", then the star takes one "b" and the rest fits.
  size_t pi = 0, ni = 0, star_p = std::string_view::npos, star_n = 0;
  while (ni < n.size()) {
    if (pi < p.size() && p[pi] == '*') {
      star_p = ++pi;
      star_n = ni;
      continue;
    }
    size_t next;
    if (pi < p.size() && atom_matches(p, pi, n[ni], next)) {
      pi = next;
      ++ni;
      continue;
    }
    if (star_p == std::string_view::npos) return false;
    pi = star_p;
    ni = ++star_n;
  }
  while (pi < p.size() && p[pi] == '*') ++pi;
  return pi == p.size();
}

}  // namespace

bool iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (ascii_lower(a[i]) != ascii_lower(b[i])) return false;
  return true;
}

bool icontains(std::string_view text, std::string_view needle) {
  if (needle.empty()) return true;
  if (needle.size() > text.size()) return false;
  for (size_t i = 0; i + needle.size() <= text.size(); ++i)
    if (ascii_lower(text[i]) == needle[0] && ieq_lower(text, needle, i)) return true;
  return false;
}

bool glob_match(std::string_view p, std::string_view name) {
  if (!p.empty() && p[0] == '!') return !glob_plain(p.substr(1), name);
  return glob_plain(p, name);
}

Component classify_component(std::string_view text) {
  Component c;
  c.text.assign(text);
  c.lower.resize(text.size());
  for (size_t i = 0; i < text.size(); ++i) c.lower[i] = ascii_lower(text[i]);
  bool special = false;  // "?", a class, an escape or a leading "!"
  int stars = 0;
  size_t first_star = 0, last_star = 0;
  uint16_t atoms = 0;
  if (!text.empty() && text[0] == '!') special = true;
  for (size_t i = special ? 1 : 0; i < text.size(); ++i) {
    char ch = text[i];
    if (ch == '*') {
      if (stars++ == 0) first_star = i;
      last_star = i;
      continue;
    }
    ++atoms;
    if (ch == '?') {
      special = true;
    } else if (ch == '\\' && i + 1 < text.size()) {
      special = true;
      ++i;
    } else if (ch == '[') {
      size_t e = class_end(text, i);
      // The whole class counts as one atom, and i stops on its "]" for the loop to step past:
      // "[ab]c*" has a minimum length of 2.
      if (e != 0) special = true, i = e - 1;
    }
  }
  c.min_length = atoms;
  bool negated = !text.empty() && text[0] == '!';
  // An inverted pattern can match a name of any length, even one too short for the pattern itself.
  if (negated) c.min_length = 0;
  if (!special && stars == 0) {
    c.kind = ComponentKind::Literal;
  } else if (!special && stars == 1) {
    if (text.size() == 1) c.kind = ComponentKind::Any;
    else if (first_star == 0) c.kind = ComponentKind::Suffix;
    else if (first_star == text.size() - 1) c.kind = ComponentKind::Prefix;
    else c.kind = ComponentKind::PrefixSuffix, c.star = static_cast<uint16_t>(first_star);
  } else if (!special && stars == 2 && first_star == 0 && last_star == text.size() - 1) {
    // Also takes "**", whose needle is empty and which icontains finds everywhere.
    c.kind = ComponentKind::Infix;
  } else {
    c.kind = ComponentKind::Glob;
  }
  // The first character is literal unless it starts a wildcard or a negation.
  if (!text.empty() && !negated) {
    char f = text[0];
    // An escaped character counts as literal, so "\*a" begins with "*".
    if (f == '\\' && text.size() > 1) c.has_first = true, c.first = ascii_lower(text[1]);
    else if (f != '*' && f != '?' && !(f == '[' && class_end(text, 0) != 0) && f != '\\')
      c.has_first = true, c.first = ascii_lower(f);
  }
  return c;
}

bool component_matches(const Component& c, std::string_view n) {
  // This test also keeps the unchecked ieq_lower calls below in range and stops a prefix and
  // suffix from overlapping: "ab*ba" needs 4 bytes, so "aba" fails.
  if (n.size() < c.min_length) return false;
  const std::string& t = c.lower;
  switch (c.kind) {
    case ComponentKind::Literal:
      return n.size() == t.size() && ieq_lower(n, t, 0);
    case ComponentKind::Any:
      return true;
    case ComponentKind::Prefix:
      return ieq_lower(n, std::string_view(t).substr(0, t.size() - 1), 0);
    case ComponentKind::Suffix: {
      std::string_view s = std::string_view(t).substr(1);
      return ieq_lower(n, s, n.size() - s.size());
    }
    case ComponentKind::Infix:
      return icontains(n, std::string_view(t).substr(1, t.size() - 2));
    case ComponentKind::PrefixSuffix: {
      std::string_view pre = std::string_view(t).substr(0, c.star);
      std::string_view suf = std::string_view(t).substr(c.star + 1);
      return ieq_lower(n, pre, 0) && ieq_lower(n, suf, n.size() - suf.size());
    }
    case ComponentKind::Glob:
      return glob_match(t, n);
  }
  return false;
}

}  // namespace tidyd
