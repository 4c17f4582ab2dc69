# SPDX-License-Identifier: MIT
# Who runs makepkg, which refuses to run as root: as root, nobody, given the
# folders of root's PATH that nobody can search, so that a folder closed to
# it (root's own bin folder, say) neither stops a program being found in a
# later one nor is given as the reason one is missing. Sourced by
# packaging/release.sh, which looks for makepkg's programs as that user, and
# packaging/other-packages.sh, which runs makepkg so:
#   as_builder COMMAND...   runs COMMAND as that user (as is, when not root)
#   builder_path            the PATH to give it
#   builder                 its name
builder=$(id -un)
builder_path=$PATH
if [ "$(id -u)" -eq 0 ]; then
  builder=nobody
  as_builder() { setpriv --reuid=nobody --regid=nogroup --clear-groups "$@"; }
  IFS=: read -r -a builder_folders <<<"$PATH"
  builder_path=$(as_builder sh -c 'for f do case $f in /*) [ -d "$f" ] && [ -x "$f" ] && echo "$f" ;; esac; done' sh \
    "${builder_folders[@]}" | paste -sd:)
else
  as_builder() { "$@"; }
fi
