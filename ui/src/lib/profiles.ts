// How a profile is named in the profile drop-downs. A starter profile is shown with " (Starter)"
// behind its name, unless its name already ends with that mark (the built-in "Natural & Clean
// (Starter)" does), so the mark never shows twice.
const starterMark = " (Starter)";

export function starterProfileLabel(name: string): string {
  return name.endsWith(starterMark) ? name : `${name}${starterMark}`;
}
