import { ChangeDetectionStrategy, Component, input, output } from '@angular/core';
import { MatFormFieldModule } from '@angular/material/form-field';
import { MatInputModule } from '@angular/material/input';

/**
 * A number field of a configuration form: it shows `text` and hands every typed text to `typed`;
 * a `message` marks the text refused and replaces the hint (see `readNumber` in config-draft).
 */
@Component({
  selector: 'app-number-field',
  changeDetection: ChangeDetectionStrategy.OnPush,
  imports: [MatFormFieldModule, MatInputModule],
  template: `
    <mat-form-field appearance="outline">
      <mat-label>{{ label() }}</mat-label>
      <input
        matInput
        type="number"
        [attr.placeholder]="placeholder()"
        [attr.min]="min()"
        [value]="text()"
        [attr.aria-invalid]="message() !== null"
        (input)="typed.emit($any($event.target).value)"
      />
      @if (message(); as message) {
        <mat-hint class="field-error">{{ message }}</mat-hint>
      } @else if (hint(); as hint) {
        <mat-hint>{{ hint }}</mat-hint>
      }
    </mat-form-field>
  `,
  styles: `
    :host {
      display: block;
    }
    mat-form-field {
      width: 100%;
    }
    mat-hint.field-error {
      color: #c62828;
    }
  `,
})
export class NumberFieldComponent {
  readonly label = input.required<string>();
  readonly text = input.required<string>();
  readonly message = input<string | null>(null);
  readonly placeholder = input<string | null>(null);
  readonly min = input<number | null>(null);
  readonly hint = input<string | null>(null);
  readonly typed = output<string>();
}
