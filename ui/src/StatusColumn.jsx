import { useLayoutEffect, useRef } from 'preact/hooks';

// The common frame of the updating, launching and failure screens: a column
// as tall as the window, its content centred vertically and stretched to the
// full width, under a centred heading. The heading takes the focus when the
// screen is shown, so that a screen reader announces the new screen; the
// children get the heading's id to name their progress bars by.
export const STATUS_HEADING_ID = 'status-heading';

export default function StatusColumn({ heading, children }) {
  const headingElement = useRef(null);
  useLayoutEffect(() => headingElement.current.focus(), []);
  return (
    <div className="status">
      <h1 className="status-heading" id={STATUS_HEADING_ID} tabIndex={-1} ref={headingElement}>
        {heading}
      </h1>
      {children}
    </div>
  );
}
