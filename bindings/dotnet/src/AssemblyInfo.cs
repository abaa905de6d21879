// The assembly's license, as the LICENSE file at the root of the tree says:
// a program that ships KelhashSharp.dll carries its terms inside it. The
// .NET SDK generates the other assembly attributes (title, version) from
// KelhashSharp.csproj, which names the license for NuGet as well.

using System.Reflection;

[assembly: AssemblyCopyright("Copyright (c) 2026 the kelhash developers")]
[assembly: AssemblyMetadata("License", "MIT")]
