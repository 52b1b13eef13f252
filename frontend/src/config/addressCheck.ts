// Whether an address could show one server and reach another. A browser
// drops tabs and line breaks from an address, reads a backslash as a slash
// and reads on past a NUL, where the program's network library reads
// differently; no editor stores such an address, and the native layer
// refuses to send to one.

const MISLEADING = /[\u0000-\u001f\u007f-\u009f\\]|\s/;

/** The address as it is used (trimmed) holds a control character, white space or a backslash. */
export const isMisleadingAddress = (text: string): boolean => MISLEADING.test(text.trim());
