/**
 * An icon name that a screen chooses at run time (`<mat-icon>{{ ... }}</mat-icon>`), written
 * `'wifi_off' satisfies Icon` where it is made, so the build keeps it in the icon font: the build
 * cuts the font down to the names it finds in the sources, and a name written only as a plain
 * string would draw as text. Names written literally in a template (`<mat-icon>refresh</mat-icon>`)
 * need no marking. A type only, so the marking costs nothing in the bundle. See ui/README.md,
 * "Icons".
 */
export type Icon = string;
