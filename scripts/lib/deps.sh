# The machinery of scripts/windows-deps that is not about one library: it
# builds third-party libraries from Debian's own source packages into one
# folder per key under <deps> (the user's cache folder's
# zorvik-connect-launcher/deps, or $ZORVIK_DEPS_DIR), shared by every clone.
#
# The sourcing script sets, before calling anything here:
#   deps_name   its name, for messages ("windows-deps")
#   packages    the Debian packages it needs installed
#   prefix      (from its compute_prefix) the folder being built
# and gets: deps, logs, jobs, say, installed_versions, install_packages, step,
# setup_apt, offered_versions, fetch_source (which sets src), cmake_build_in
# and with_deps_lock.
#
# Sources come through a private apt configuration under <deps>/apt that adds
# deb-src entries to copies of the machine's own entries (main release,
# updates and security suites alike); the machine's apt configuration, lists
# and caches are never touched.
#
# Build logs go to <deps>/logs; each step prints one line, and a failed step
# prints the end of its log.

deps=${ZORVIK_DEPS_DIR:-${XDG_CACHE_HOME:-$HOME/.cache}/zorvik-connect-launcher/deps}
logs=$deps/logs
jobs=2

say() { echo "$deps_name: $*"; }

# Prints NAME=VERSION for each of the named packages that is installed.
installed_versions() {
  dpkg-query -W -f='${db:Status-Abbrev} ${Package}=${Version}\n' "$@" 2>/dev/null |
    sed -n 's/^ii  *//p' || true
}

install_packages() {
  local installed missing=() p
  installed=$(installed_versions "${packages[@]}")
  for p in "${packages[@]}"; do
    grep -q "^$p=" <<<"$installed" || missing+=("$p")
  done
  ((${#missing[@]})) || return 0
  say "installing ${missing[*]}"
  local sudo_cmd=()
  [[ $(id -u) -ne 0 ]] && sudo_cmd=(sudo)
  export DEBIAN_FRONTEND=noninteractive
  "${sudo_cmd[@]}" apt-get -o DPkg::Lock::Timeout=900 update -qq
  "${sudo_cmd[@]}" apt-get -o DPkg::Lock::Timeout=900 install -y -qq --no-install-recommends \
    "${missing[@]}" >/dev/null
}

# Runs one build step with its output in logs/<prefix's name>-NAME.log, once
# per prefix.
step() {
  local name=$1 fn=$2 log=$logs/$(basename "$prefix")-$1.log stamp=$prefix/.stamps/$1
  if [[ -e $stamp ]]; then
    say "$name: already built"
    return 0
  fi
  local start=$SECONDS status
  # A subshell outside any condition keeps errexit working inside the step.
  set +e
  (set -e; "$fn") >"$log" 2>&1
  status=$?
  set -e
  if ((status != 0)); then
    say "$name: FAILED after $((SECONDS - start)) s; end of $log:"
    tail -n 40 "$log" >&2
    exit 1
  fi
  touch "$stamp"
  say "$name: built in $((SECONDS - start)) s"
}

apt_source() {
  apt-get -c "$deps/apt/apt.conf" "$@"
}

# Writes the private apt configuration: the machine's deb822 entries with
# source lines added, and lists and caches of its own. The hooks that the
# machine runs after an update (AppStream, PackageKit) are cleared, since they
# would act on the machine's state.
setup_apt() {
  local dir=$deps/apt
  mkdir -p "$dir/sources.list.d" "$dir/lists/partial" "$dir/cache/archives/partial"
  local f
  for f in /etc/apt/sources.list.d/*.sources; do
    sed -E 's/^Types:.*/Types: deb deb-src/' "$f" >"$dir/sources.list.d/$(basename "$f")"
  done
  cat >"$dir/apt.conf" <<CONF
Dir::Etc::SourceList "/dev/null";
Dir::Etc::SourceParts "$dir/sources.list.d";
Dir::State::Lists "$dir/lists";
Dir::Cache "$dir/cache";
APT::Sandbox::User "root";
#clear APT::Update::Post-Invoke;
#clear APT::Update::Post-Invoke-Success;
CONF
  apt_source -qq update
}

# Prints the versions of source package NAME that the private configuration
# offers, newest first (in Debian's order of versions).
offered_versions() {
  apt-cache -c "$deps/apt/apt.conf" showsrc "$1" 2>/dev/null | sed -n 's/^Version: //p' |
    sort -u | sort_debian_versions
}

# Sorts version lines newest first with dpkg's comparison (sort -V differs
# from it on epochs and on "~").
sort_debian_versions() {
  local -a list=()
  mapfile -t list
  local i j t
  for ((i = 1; i < ${#list[@]}; i++)); do
    t=${list[i]}
    for ((j = i - 1; j >= 0; j--)); do
      dpkg --compare-versions "${list[j]}" lt "$t" || break
      list[j + 1]=${list[j]}
    done
    list[j + 1]=$t
  done
  ((${#list[@]})) && printf '%s\n' "${list[@]}"
  return 0
}

# Fetches and unpacks source package NAME at VERSION under <deps>/src and
# sets src to the unpacked tree; returns non-zero, with the reason in
# logs/source-NAME.log, when it cannot be fetched.
fetch_source() {
  local name=$1 version=$2
  local dir=$deps/src/${name}_$version
  mkdir -p "$logs"
  if [[ ! -e $dir/.unpacked ]]; then
    rm -rf "$dir"
    mkdir -p "$dir"
    if ! (cd "$dir" && apt_source -q source "$name=$version" >"$logs/source-$name.log" 2>&1); then
      rm -rf "$dir"
      return 1
    fi
    touch "$dir/.unpacked"
  fi
  src=$(find "$dir" -mindepth 1 -maxdepth 1 -type d | head -n 1)
}

# cmake_build_in SOURCE BUILD [cmake options...]: configures, builds and
# installs a CMake project into the prefix as static libraries.
cmake_build_in() {
  local source=$1 build=$2
  shift 2
  rm -rf "$build"
  cmake -S "$source" -B "$build" -G Ninja \
    -DCMAKE_BUILD_TYPE=Release \
    -DCMAKE_INSTALL_PREFIX="$prefix" \
    -DCMAKE_INSTALL_LIBDIR=lib \
    -DBUILD_SHARED_LIBS=OFF \
    "$@"
  cmake --build "$build" -j "$jobs"
  cmake --install "$build"
}

# with_deps_lock FUNCTION: runs FUNCTION while holding the folder's lock, so
# that a second run (from another clone, say) waits and then finds the folder
# complete. The lock is shared by both scripts: they fetch into one apt
# configuration and one source folder.
with_deps_lock() {
  mkdir -p "$deps"
  exec 9>"$deps/.lock"
  if ! flock -n 9; then
    say "waiting for another run to finish"
    flock 9
  fi
  "$@"
  exec 9>&-
}
