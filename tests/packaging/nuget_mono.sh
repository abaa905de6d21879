#!/usr/bin/env bash
# The NuGet package of DIST/nuget installed from a local folder feed into a
# Mono console project, which hashes the golden files with it; its results
# are checked against files.tsv. The program loads the native library the
# package carries for linux-x64 (copied beside it, as a build copies a
# runtimes/ asset), not one of the system, and reports the assembly's
# version, which must be the package's.
set -euo pipefail
. "$(dirname "$0")/artifact.sh"
nupkg=$(artifact "nuget/Kelhash.*.nupkg")
version=$(basename "$nupkg" .nupkg)
version=${version#Kelhash.}

mkdir -p "$tmp/feed" "$tmp/app"
cp "$nupkg" "$tmp/feed/"
cd "$tmp/app"
nuget install Kelhash -Version "$version" -Source "$tmp/feed" -OutputDirectory packages \
  -NonInteractive >nuget.log 2>&1 || { cat nuget.log >&2; exit 1; }
pkg="packages/Kelhash.$version"

# Each platform's library is built for that platform and exports exactly the
# library's interface.
want=$(grep -v '^#' "$here/../abi/exports.txt" | sort)
elf_exports() { readelf --dyn-syms -W "$1" | awk '$4=="FUNC" && $5=="GLOBAL" && $7!="UND" {print $8}' | sort; }
check_native() {
  local file="$pkg/runtimes/$1/native/$2" machine=$3 got
  [ -f "$file" ] || { echo "nuget_mono: the package has no runtimes/$1/native/$2" >&2; exit 1; }
  case "$2" in
    *.dll) grep -q "file format $machine" <<<"$(x86_64-w64-mingw32-objdump -f "$file")" ||
             { echo "nuget_mono: $file is not $machine" >&2; exit 1; }
           got=$(x86_64-w64-mingw32-objdump -p "$file" |
                 sed -n '/Ordinal\/Name Pointer/,/^$/s/^\t\[ *[0-9]*\] //p' | sort) ;;
    *) grep -Eq "Machine:.*$machine" <<<"$(readelf -h "$file")" ||
         { echo "nuget_mono: $file is not $machine" >&2; exit 1; }
       got=$(elf_exports "$file") ;;
  esac
  [ "$got" = "$want" ] ||
    { echo "nuget_mono: runtimes/$1/native/$2 exports:" >&2; echo "$got" >&2; exit 1; }
}
check_native linux-x64 libkelhash.so X86-64
check_native linux-arm64 libkelhash.so AArch64
check_native win-x64 kelhash.dll pei-x86-64
cat > Program.cs <<'CS'
using System;
using System.IO;
using System.Linq;
using KelhashSharp;

static class Program
{
    static int Main(string[] args)
    {
        foreach (var file in args)
        {
            Console.WriteLine(string.Join("\t", Path.GetFileName(file), new FileInfo(file).Length,
                Kelhash.OpenSubtitlesHash(file), Kelhash.ShooterHash(file, "movie.avi"),
                Kelhash.Md5(file)));
        }
        var loaded = File.ReadAllLines("/proc/self/maps").Where(l => l.Contains("libkelhash"))
            .Select(l => l.Substring(l.LastIndexOf(' ') + 1)).Distinct();
        Console.Error.WriteLine("library: " + string.Join(" ", loaded));
        Console.Error.WriteLine("assembly: " +
            typeof(Kelhash).Assembly.GetName().Version.ToString(3));
        return 0;
    }
}
CS
mcs -warnaserror -r:"$pkg/lib/net472/KelhashSharp.dll" -out:app.exe Program.cs
cp "$pkg"/lib/net472/KelhashSharp.dll* .
# The run-time name that Mono's dllmap gives "kelhash" on Linux.
cp "$pkg/runtimes/linux-x64/native/libkelhash.so" libkelhash.so.1
env -u LD_LIBRARY_PATH LD_LIBRARY_PATH="$tmp/app" mono app.exe "$here"/../golden/files/*.bin \
  >results.tsv 2>info.txt || { cat info.txt >&2; exit 1; }
python3 "$here/check_golden.py" --lines results.tsv --golden "$here/../golden"
grep -qx "library: $tmp/app/libkelhash.so.1" info.txt ||
  { echo "nuget_mono: not the package's library:" >&2; cat info.txt >&2; exit 1; }
grep -qx "assembly: $version" info.txt ||
  { echo "nuget_mono: the assembly's version is not $version:" >&2; cat info.txt >&2; exit 1; }
echo "nuget_mono: Kelhash $version from a folder feed: $(tr '\n' ';' <info.txt)"
