# The names that stand for a device, a group or a load in a Kavlo configuration file, one a
# line, in the file's order: sections with a url key (or every section, when DEFAULT has one), or
# a devices or outputs key of their own, DEFAULT aside. Host sections, which hold credentials,
# have none of them.
#
# The completion of every shell runs this program: the build puts it into each shell's completion
# file, so that each installed file works on its own. It stands there between single quotes, so
# it must hold none.
function indent(text) { match(text, /^[ \t]*/); return RLENGTH }
/^[ \t]*[#;]/ { next }
/^[ \t]*$/ { next }
{
  # A line indented deeper than its key continues the value, whatever it holds.
  if (in_key && indent($0) > key_indent) next
  in_key = 0
}
/^[ \t]*\[/ {
  text = $0
  sub(/^[ \t]*\[/, "", text)
  end = index(text, "]")
  if (end == 0) next
  section = substr(text, 1, end - 1)
  if (!(section in seen)) { seen[section] = 1; order[++count] = section }
  next
}
{
  split_at = match($0, /[=:]/)
  if (split_at == 0) next
  key = tolower(substr($0, 1, split_at - 1))
  gsub(/^[ \t]+|[ \t]+$/, "", key)
  in_key = 1
  key_indent = indent($0)
  if (key == "url") named[section] = 1
  if ((key == "devices" || key == "outputs") && section != "DEFAULT") named[section] = 1
}
END {
  for (i = 1; i <= count; i++) {
    name = order[i]
    if (name != "DEFAULT" && (named[name] || named["DEFAULT"])) print name
  }
}
