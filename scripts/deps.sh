# Shared locations of the third-party dependencies; sourced by bootstrap, run and test.
KES_SDL_VERSION=3.2.10
KES_SDL_DEBIAN=3.2.10+ds-1
KES_SDL_SHA256=dede2b1f08d2a7c6c5ec558258de75c846c5e3ea5e5687f8b2f9d896c8467335
KES_IMGUI_VERSION=1.92.2b
KES_IMGUI_DEBIAN=1.92.2b+ds-1
KES_IMGUI_SHA256=e7bd201d56b5ee90d24d5dac85e5c12f98bdb95410252a62d27b7f89e4566d48

# Lives outside the work tree so that every clone on this machine reuses one build.
KES_CACHE="${KESTRANE_CACHE:-${XDG_CACHE_HOME:-$HOME/.cache}/kestrane-deps}"
KES_SDL_PREFIX="$KES_CACHE/sdl3-$KES_SDL_VERSION"
KES_IMGUI_DIR="$KES_CACHE/imgui-$KES_IMGUI_VERSION"

# Empty when the system's own SDL3 is recent enough.
kes_sdl_prefix() {
    if pkg-config --exists 'sdl3 >= 3.2' 2>/dev/null; then echo ""; else echo "$KES_SDL_PREFIX"; fi
}

kes_configure() { # build-dir [extra cmake args...]
    local dir="$1"; shift
    local prefix; prefix="$(kes_sdl_prefix)"
    if [ ! -f "$dir/build.ninja" ]; then
        cmake -S "$KES_ROOT" -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
            ${prefix:+-DCMAKE_PREFIX_PATH="$prefix"} -DKES_IMGUI_DIR="$KES_IMGUI_DIR" "$@" >/dev/null
    fi
}

# kes_private_runtime DIR: a runtime folder of our own (mode 0700) when the session
# has none, as under a root shell or in a container; without one, SDL's Wayland
# probe complains at every window start.
kes_private_runtime() {
    if [ -z "${XDG_RUNTIME_DIR:-}" ] || [ ! -d "$XDG_RUNTIME_DIR" ] || [ ! -O "$XDG_RUNTIME_DIR" ]; then
        export XDG_RUNTIME_DIR="$1"
        mkdir -p "$XDG_RUNTIME_DIR"
        chmod 0700 "$XDG_RUNTIME_DIR"
    fi
}

kes_runtime_env() {
    local prefix; prefix="$(kes_sdl_prefix)"
    if [ -n "$prefix" ]; then export LD_LIBRARY_PATH="$prefix/lib${LD_LIBRARY_PATH:+:$LD_LIBRARY_PATH}"; fi
}
