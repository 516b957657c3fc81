// Joins the class names that are set, in order, with single spaces.
export function cx(...names) {
  return names.filter(Boolean).join(' ');
}
