# shellcheck shell=bash
# Sourced by the CI stages that make a root of this machine's own release
# (.ci/fresh-root, .ci/sbuild), so that both fetch it as this machine's apt
# does.
#
# mirror_and_keyring CODENAME: prints the URI of the first Debian source of
# apt that carries the release CODENAME, and on a second line the keyring
# it is signed by (empty for apt's default), from sources.list and
# sources.list.d, in either format apt reads.
mirror_and_keyring() {
  local files=() file
  [[ -f /etc/apt/sources.list ]] && files+=(/etc/apt/sources.list)
  for file in /etc/apt/sources.list.d/*.list /etc/apt/sources.list.d/*.sources; do
    [[ -f $file ]] && files+=("$file")
  done
  ((${#files[@]})) || return 1
  awk -v codename="$1" '
    function has(list, word,   n, i, items) {
      n = split(list, items, /[ \t]+/)
      for (i = 1; i <= n; i++) if (items[i] == word) return 1
      return 0
    }
    function stanza() {
      if (!found && has(types, "deb") && has(suites, codename) && enabled != "no" && uris != "") {
        split(uris, u, /[ \t]+/); print u[1]; print (signed ~ /^\// ? signed : ""); found = 1
      }
      types = uris = suites = signed = enabled = ""
    }
    FNR == 1 { if (deb822) stanza(); deb822 = FILENAME ~ /\.sources$/ }
    deb822 && /^[ \t]*$/ { stanza(); next }
    deb822 && /^[A-Za-z-]+:/ {
      field = tolower(substr($0, 1, index($0, ":") - 1))
      value = substr($0, index($0, ":") + 1); gsub(/^[ \t]+|[ \t]+$/, "", value)
      if (field == "types") types = value
      else if (field == "uris") uris = value
      else if (field == "suites") suites = value
      else if (field == "signed-by") signed = value
      else if (field == "enabled") enabled = tolower(value)
      next
    }
    !deb822 && $1 == "deb" {
      line = $0; options = ""
      if (match(line, /\[[^]]*\]/)) {
        options = substr(line, RSTART + 1, RLENGTH - 2)
        line = substr(line, 1, RSTART - 1) " " substr(line, RSTART + RLENGTH)
      }
      n = split(line, w, /[ \t]+/)
      if (!found && w[3] == codename) {
        keyring = ""
        if (match(options, /signed-by=[^ \t]+/)) keyring = substr(options, RSTART + 10, RLENGTH - 10)
        print w[2]; print keyring; found = 1
      }
    }
    END { if (deb822) stanza(); exit !found }
  ' "${files[@]}"
}
